// Entry point of every measurement program: the variant linked in supplies `program`.
#include "measurement.h"

int main() { return lmsview::run(lmsview::program_variant); }
