set(PORTABLE locking/qspinlock.cpp)
