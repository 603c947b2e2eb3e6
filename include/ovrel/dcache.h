#pragma once
// Directory-entry cache services (only the part the library calls so far).
struct path;

// Renders the path's name into the end of buf: a pointer to the text inside
// buf, or an error pointer when it does not fit.
char *d_path(const path *path, char *buf, int buflen);
