// Placeholder until the bulk and interrupt cases land.
