
# Line I/O through the run-time layer (bench/line_io.sh runs it).
add_executable(bench_line_io ${PROJECT_SOURCE_DIR}/bench/line_io.cpp)
target_link_libraries(bench_line_io PRIVATE kormix_runtime)

# Name resolution in large directories (bench/resolve_names.sh runs it).
add_executable(bench_resolve_names ${PROJECT_SOURCE_DIR}/bench/resolve_names.cpp)
target_link_libraries(bench_resolve_names PRIVATE kormix_platform)

# The floor of a sweep: kormix's host calls alone (bench/floor.sh runs it).
add_executable(bench_floor ${PROJECT_SOURCE_DIR}/bench/floor.cpp)
