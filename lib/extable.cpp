// Sorting and searching of exception tables.
//
// Entries point at their instruction and fix-up relative to their own
// fields, so moving an entry changes what it points at: the swap below
// corrects both fields by the distance moved.
#include <ovrel/extable.h>
#include <ovrel/sort.h>

static int cmp_ex_sort(const void *a, const void *b)
{
    unsigned long x = ex_to_insn((const exception_table_entry *)a);
    unsigned long y = ex_to_insn((const exception_table_entry *)b);
    return x > y ? 1 : x < y ? -1 : 0;
}

static void swap_ex(void *a, void *b, int size)
{
    exception_table_entry *x = (exception_table_entry *)a, *y = (exception_table_entry *)b;
    exception_table_entry tmp;
    int delta = (int)((char *)b - (char *)a);

    tmp = *x;
    x->insn = y->insn + delta;
    y->insn = tmp.insn - delta;
    x->fixup = y->fixup + delta;
    y->fixup = tmp.fixup - delta;
    x->type = y->type;
    y->type = tmp.type;
    x->data = y->data;
    y->data = tmp.data;
}

void sort_extable(exception_table_entry *start, exception_table_entry *finish)
{
    sort(start, (size_t)(finish - start), sizeof(exception_table_entry), cmp_ex_sort, swap_ex);
}

const exception_table_entry *search_extable(const exception_table_entry *base, size_t num,
                                            unsigned long value)
{
    size_t lo = 0, hi = num;
    while (lo < hi) {
        size_t mid = lo + (hi - lo) / 2;
        unsigned long insn = ex_to_insn(&base[mid]);
        if (insn == value)
            return &base[mid];
        if (insn < value)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}
