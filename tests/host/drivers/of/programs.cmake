# The device-tree core (and the firmware-node property interface over it)
# compiled into its own program over trees that dtc compiles from the
# sources in the tests, and over QEMU's own board tree.
host_test_group(drivers_of of_fixture.cpp test_base.cpp test_unflatten.cpp test_property.cpp test_phandle.cpp
                test_address.cpp test_irq.cpp test_qemu_virt.cpp test_supplier.cpp test_numa.cpp
                ../../../../drivers/of/base.cpp
                ../../../../drivers/of/unflatten.cpp ../../../../drivers/of/property.cpp
                ../../../../drivers/of/phandle.cpp ../../../../drivers/of/address.cpp
                ../../../../drivers/of/irq.cpp ../../../../drivers/of/of_numa.cpp
                ../../../../drivers/of/cpu.cpp ../base/test_property.cpp ../../../../drivers/base/property.cpp)
