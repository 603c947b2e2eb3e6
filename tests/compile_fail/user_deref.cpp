// expect: dereferencing .*'noderef'
// Reading user memory through the pointer itself instead of get_user.
#include <ovrel/uaccess.h>

int read_flag(const int __user *flag)
{
    return *flag;
}
