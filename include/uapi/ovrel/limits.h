#pragma once
// Limits of names that user programs see.
#define NAME_MAX 255  // characters in one path component
#define PATH_MAX 4096 // bytes in a path name, its terminating NUL included
