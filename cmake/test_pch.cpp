// Carries the precompiled GoogleTest and GoogleMock headers that every test reuses; never run.
int main() { return 0; }
