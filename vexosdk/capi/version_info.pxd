# vexo/version_info.h
cdef extern from "vexo/version_info.h" nogil:
    void vexo_version(int* major, int* minor, int* patch)
