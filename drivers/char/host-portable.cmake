# the generator's pure steps
set(PORTABLE random_rules.cpp)
