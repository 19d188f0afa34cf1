// page-list-10k: the article list with 10,000 articles; see page_list.hpp.
#include "page_list.hpp"

int main() { velto::bench::list::run("page-list-10k", 10'000, 7); }
