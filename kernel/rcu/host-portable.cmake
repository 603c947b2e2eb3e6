set(PORTABLE tree_segcblist.cpp
    tree_geometry.cpp)
