set(PORTABLE algapi_util.cpp algboss_parse.cpp)
list(APPEND PORTABLE scatterwalk.cpp)
