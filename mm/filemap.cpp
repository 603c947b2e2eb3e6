// The page-cache index: inserting, finding and removing the folios of a
// file's address_space.
#include <ovrel/pagemap.h>
