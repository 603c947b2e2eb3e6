// Stand-ins of huge pages (huge-page subsystem).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// huge pages: none are made yet
STANDIN void free_huge_page(page *page) {}
STANDIN void free_transhuge_page(page *page) { free_compound_page(page); }
STANDIN void prep_transhuge_page(page *page) { page[1].compound_dtor = TRANSHUGE_PAGE_DTOR; }

// --- huge-page pools (huge pages) -------------------------------------------------------
// No pools yet: the architecture's sizes are registered with nobody and no
// contiguous area is kept for gigantic pages.
STANDIN void hugetlb_add_hstate(unsigned int order) {}
STANDIN void hugetlb_cma_reserve(int order) {}
