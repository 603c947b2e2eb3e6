set(PORTABLE futex_calc.cpp)
