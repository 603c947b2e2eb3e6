# the entropy credit of hardware-generator output
set(PORTABLE credit.cpp)
