// A program with a run path outside $ORIGIN: the run-path check must reject it.
int main() { return 0; }
