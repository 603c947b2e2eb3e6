// The words of the firmware-link mode.
#include <ovrel/device/link.h>
#include <ovrel/string.h>

// Compares the word exactly, case included, with a fixed table and stores the matching flags; an
// unknown word returns false and leaves *flags unchanged.
bool fw_devlink_parse_mode(const char *arg, u32 *flags)
{
    static constexpr struct {
        const char *word;
        u32 flags;
    } modes[] = {
        {"off", 0},
        {"permissive", FW_DEVLINK_FLAGS_PERMISSIVE},
        {"on", FW_DEVLINK_FLAGS_ON},
        {"rpm", FW_DEVLINK_FLAGS_RPM},
    };
    for (const auto &m : modes)
        if (!strcmp(arg, m.word)) {
            *flags = m.flags;
            return true;
        }
    return false;
}
