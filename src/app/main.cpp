#include <cstdio>

int main() {
    std::puts("tolm");
    return 0;
}
