#include "server/startup.hpp"

int main() { return orvanta::server::run_server(); }
