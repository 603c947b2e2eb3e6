// Stand-ins of huge pages (huge-page subsystem).
// Weak: the subsystem's own definitions replace them; delete this file when it lands.
#include "standin.h"

// huge pages: none are made yet
STANDIN void free_huge_page(page *page) {}
STANDIN void free_transhuge_page(page *page) { free_compound_page(page); }
STANDIN void prep_transhuge_page(page *page) { page[1].compound_dtor = TRANSHUGE_PAGE_DTOR; }
