# The clock framework compiled into its own program with the device-tree
# core, over fake providers and over trees that dtc compiles from the
# sources in the tests.
set(CLK ../../../../drivers/clk)
host_test_group(drivers_clk test_clk_tree.cpp test_clk_types.cpp test_clk_of.cpp clk_fakes.cpp
                ../of/of_fixture.cpp
                ${CLK}/clk.cpp ${CLK}/clk-rate.cpp ${CLK}/clk-parent.cpp ${CLK}/clkdev.cpp
                ${CLK}/clk-of.cpp ${CLK}/clk-conf.cpp ${CLK}/clk-basic.cpp ${CLK}/clk-devres.cpp
                ${CLK}/clk-divider.cpp ${CLK}/clk-fractional-divider.cpp ${CLK}/clk-multiplier.cpp
                ${CLK}/clk-gate.cpp ${CLK}/clk-mux.cpp ${CLK}/clk-fixed-rate.cpp
                ${CLK}/clk-fixed-factor.cpp ${CLK}/clk-composite.cpp
                ../../../../drivers/of/base.cpp ../../../../drivers/of/unflatten.cpp
                ../../../../drivers/of/property.cpp ../../../../drivers/of/phandle.cpp
                ../../../../drivers/of/address.cpp ../../../../drivers/of/irq.cpp
                ../../../../drivers/base/property.cpp)
