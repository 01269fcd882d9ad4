/*
 * Prints the program's name and version, then exits with success.
 */
#include <cstdio>

int main() {
    std::puts("kest-hasher 2.0.2");
    return 0;
}
