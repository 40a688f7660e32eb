// Placeholder until the boot-loader cases land.
