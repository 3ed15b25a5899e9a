// quellbox-embed-assets UI_FOLDER OUTPUT.cpp
// Writes the page's asset table; the output is replaced only when its text
// changes, so an unchanged folder does not rebuild what depends on it.
#include <exception>
#include <fstream>
#include <iostream>
#include <sstream>

#include "embed.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: quellbox-embed-assets UI_FOLDER OUTPUT.cpp\n";
    return 2;
  }
  try {
    const auto files = quellbox::embed::collect(argv[1]);
    if (files.empty()) throw std::runtime_error(std::string("no files under ") + argv[1]);
    const std::string source = quellbox::embed::generate_source(quellbox::embed::embed(files));
    std::ifstream old(argv[2], std::ios::binary);
    std::ostringstream current;
    current << old.rdbuf();
    if (old && current.str() == source) return 0;
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out << source;
    if (!out.flush()) throw std::runtime_error(std::string("cannot write ") + argv[2]);
  } catch (const std::exception& error) {
    std::cerr << "quellbox-embed-assets: " << error.what() << '\n';
    return 1;
  }
  return 0;
}
