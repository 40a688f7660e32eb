# Declarations of the public C headers of libVexoSdk, one file per header.
