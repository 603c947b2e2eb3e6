set(HOST_SUPPORT_LIBS urcu-memb urcu-common)
