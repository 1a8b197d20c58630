// Read before every file that scripts/analyse hands to clang-tidy 16: libstdc++ 12 offers std::expected
// only at the concepts level of C++20 as published, which clang 16 implements without announcing it.
#undef __cpp_concepts
#define __cpp_concepts 202002L
