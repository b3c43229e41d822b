#include <cstdio>

int main() {
    std::puts("velmora_cli 1.0.0");
    return 0;
}
