// Stands in for the agent while the libraries it needs are not in the tree.
#include <cstdio>

int main() {
    std::fprintf(stderr, "MorvaneAgent: the agent is not built yet; only its libraries and tests are.\n");
    return 0;
}
