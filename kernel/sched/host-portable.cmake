# The fair class's arithmetic and ordering are compiled for the host too.
set(PORTABLE fair.cpp)
