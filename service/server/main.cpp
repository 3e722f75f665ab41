#include <cstdio>

int main()
{
    std::puts("HalvexServiceLite");
    return 0;
}
