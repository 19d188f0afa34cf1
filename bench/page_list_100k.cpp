// page-list-100k: the article list with 100,000 articles; see page_list.hpp.
#include "page_list.hpp"

int main() { velto::bench::list::run("page-list-100k", 100'000, 3); }
