# The bridge's overhead per tool call against zellori-mcp alone; see README.md.
add_executable(bench_codex_overhead codex_overhead_bench.cpp)
target_link_libraries(bench_codex_overhead PRIVATE zellori_common zellori_testing
  nlohmann_json::nlohmann_json)
add_dependencies(bench_codex_overhead zellori-codex zellori-mcp)
