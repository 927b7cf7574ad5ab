# The sample client as a project of its own, with -Dsignhub_DIR=<the build folder>.
cmake_minimum_required(VERSION 3.25)
project(client C)
find_package(signhub REQUIRED)
add_executable(sign_document sign_document.c)
set_target_properties(sign_document PROPERTIES C_STANDARD 11 C_EXTENSIONS OFF)
target_link_libraries(sign_document PRIVATE signhub::api)
