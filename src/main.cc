#include <cstdio>
#include <string_view>

int main(int argc, char** argv) {
  if (argc > 1 &&
      (std::string_view(argv[1]) == "version" || std::string_view(argv[1]) == "-version")) {
    std::printf("kavrod-0.2.7\n");
    return 0;
  }
  return 0;
}
