// Open-file objects: allocation against the system-wide limit, pseudo and
// cloned files, and the release of the last reference.
#include <ovrel/file.h>
#include <ovrel/fdtable.h>
#include <ovrel/cdev.h>
#include <ovrel/seq_file.h>
#include <ovrel/fs.h>
#include <ovrel/pagemap.h>
#include <ovrel/dcache.h>
#include <ovrel/sched.h>
