// The self-test driver.
int main() { return 0; }
