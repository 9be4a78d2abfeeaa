// A library that the loader takes for libcurl but that has none of its functions.
extern "C" int tolvex_not_curl() {
  return 0;
}
