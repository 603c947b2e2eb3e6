# Register maps compiled in with a fake bus, a fake interrupt core and no
# debugfs (the register-map debugfs files are tested in the image).
host_test_group(drivers_regmap regmap_fixture.cpp test_regmap.cpp test_regcache.cpp test_regmap_irq.cpp
                ../../../../../drivers/base/regmap/regmap.cpp
                ../../../../../drivers/base/regmap/regmap-bulk.cpp
                ../../../../../drivers/base/regmap/regcache.cpp
                ../../../../../drivers/base/regmap/regcache-rbtree.cpp
                ../../../../../drivers/base/regmap/regcache-flat.cpp
                ../../../../../drivers/base/regmap/regmap-irq.cpp)
