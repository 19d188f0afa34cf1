/*
 * Starts velto::run() and exits with status 0 once it returns.
 */
#include "platform/shell.hpp"

int main() { velto::run(); }
