#pragma once
// Symbolic names of error numbers: errname(-12) is "-ENOMEM", errname(12)
// "ENOMEM"; null for numbers without a name.
const char *errname(int err);
