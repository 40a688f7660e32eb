# Makes vexosdk a package for cimport.
