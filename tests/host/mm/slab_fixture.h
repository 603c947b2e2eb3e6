#pragma once
#include "slab_names.h"
#include "pagealloc_fixture.h"
#include "../../../mm/slab.h"
void slab_setup(unsigned long mb);
void slab_teardown();
unsigned long slab_free_pages();
#include <map>
#include <string>
// The directories and links of the host's stand-in sysfs.
extern std::map<std::string, kobject *> slab_host_dirs;
extern std::map<std::string, kobject *> slab_host_links;
