# Class descriptions: tools/classgen turns the schema files under
# game/object/classes/ into C++ under ${CMAKE_BINARY_DIR}/generated/, compiled
# into tamrik_game. Any change to a schema file or to the generator reruns the
# passes (unchanged outputs keep their time stamps; Ninja re-stats them, so
# code that includes them is not rebuilt for nothing).

set(TAMRIK_CLASSGEN_SCHEMA_DIR ${CMAKE_SOURCE_DIR}/game/object/classes)
set(TAMRIK_CLASSGEN_OUT_DIR ${CMAKE_BINARY_DIR}/generated)

file(GLOB TAMRIK_CLASSGEN_SCHEMA CONFIGURE_DEPENDS ${TAMRIK_CLASSGEN_SCHEMA_DIR}/*.toml)
file(GLOB TAMRIK_CLASSGEN_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/classgen/*.py)

# tamrik_classgen_pass(<name> MODULE <python module> COMMENT <text> OUTPUTS <files...>)
# Runs one generator pass over the whole schema and compiles its .cpp outputs
# into tamrik_game.
function(tamrik_classgen_pass name)
  cmake_parse_arguments(arg "" "MODULE;COMMENT" "OUTPUTS" ${ARGN})
  list(TRANSFORM arg_OUTPUTS PREPEND ${TAMRIK_CLASSGEN_OUT_DIR}/)
  add_custom_command(
    OUTPUT ${arg_OUTPUTS}
    COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
            ${Python3_EXECUTABLE} -m ${arg_MODULE} --schema ${TAMRIK_CLASSGEN_SCHEMA_DIR} --out ${TAMRIK_CLASSGEN_OUT_DIR}
    DEPENDS ${TAMRIK_CLASSGEN_SCHEMA} ${TAMRIK_CLASSGEN_SCRIPTS}
    COMMENT ${arg_COMMENT}
    VERBATIM)
  add_custom_target(${name} DEPENDS ${arg_OUTPUTS})
  set(sources ${arg_OUTPUTS})
  list(FILTER sources INCLUDE REGEX "\\.cpp$")
  target_sources(tamrik_game PRIVATE ${sources})
  add_dependencies(tamrik_game ${name})
endfunction()

# Records, enums, descriptors, class-id maps, name resolvers, storages and their
# iterations; the block lookups through the world map (world_block_lookups: part
# of the world map, which object_storage never includes).
tamrik_classgen_pass(tamrik_classgen MODULE classgen COMMENT "Generating class descriptions"
  OUTPUTS object_types.h object_types.cpp object_storage.h object_storage.cpp
          world_block_lookups.h world_block_lookups.cpp)
# Packet writers and readers of the records.
tamrik_classgen_pass(tamrik_wire_records MODULE classgen.wire_records
  COMMENT "Generating packet record writers and readers"
  OUTPUTS wire_records.h wire_records.cpp)
# Typed operations for the generic class-default reader and writer (record
# creation, growable arrays).
tamrik_classgen_pass(tamrik_cdo_ops MODULE classgen.emit_cdo_ops
  COMMENT "Generating class-default value operations"
  OUTPUTS cdo_value_ops.cpp)
# Stored form of the persisted families (specialization JSON of the data
# columns, replicated block copy).
tamrik_classgen_pass(tamrik_rows MODULE classgen.emit_rows COMMENT "Generating stored row forms"
  OUTPUTS object_rows.h object_rows.cpp)

# "#include "generated/object_types.h"" resolves against the build directory.
target_include_directories(tamrik_game PUBLIC ${CMAKE_BINARY_DIR})

# The client RPC code from its declaration table: request dispatch, event
# senders, node calls. Compiled into tamrik_server (server/CMakeLists.txt);
# the dispatch fuzz target compiles rpc_dispatch.cpp on its own.
set(TAMRIK_RPC_TABLE ${CMAKE_SOURCE_DIR}/game/protocol/rpc.toml)
set(TAMRIK_RPC_GENERATED_SOURCES
  ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_dispatch.cpp ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_events.cpp
  ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_node.cpp)
add_custom_command(
  OUTPUT ${TAMRIK_RPC_GENERATED_SOURCES}
         ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_dispatch.h ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_events.h
         ${TAMRIK_CLASSGEN_OUT_DIR}/rpc_node.h
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m classgen.rpc_protocol --table ${TAMRIK_RPC_TABLE} --out ${TAMRIK_CLASSGEN_OUT_DIR}
  DEPENDS ${TAMRIK_RPC_TABLE} ${CMAKE_SOURCE_DIR}/tools/classgen/rpc_protocol.py
  COMMENT "Generating the client RPC dispatch and event senders"
  VERBATIM)
add_custom_target(tamrik_rpcgen DEPENDS ${TAMRIK_RPC_GENERATED_SOURCES})
