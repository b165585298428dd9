# Class descriptions: tools/classgen turns the schema files under
# game/object/classes/ into C++ under ${CMAKE_BINARY_DIR}/generated/, compiled
# into tamrik_game. Any change to a schema file or to the generator reruns it
# (unchanged outputs keep their time stamps; Ninja re-stats them, so code
# that includes them is not rebuilt for nothing).

set(TAMRIK_CLASSGEN_SCHEMA_DIR ${CMAKE_SOURCE_DIR}/game/object/classes)
set(TAMRIK_CLASSGEN_OUT_DIR ${CMAKE_BINARY_DIR}/generated)

file(GLOB TAMRIK_CLASSGEN_SCHEMA CONFIGURE_DEPENDS ${TAMRIK_CLASSGEN_SCHEMA_DIR}/*.toml)
file(GLOB TAMRIK_CLASSGEN_SCRIPTS CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tools/classgen/*.py)

set(TAMRIK_CLASSGEN_OUTPUTS
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_types.h
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_types.cpp
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_storage.h
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_storage.cpp)

add_custom_command(
  OUTPUT ${TAMRIK_CLASSGEN_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m classgen --schema ${TAMRIK_CLASSGEN_SCHEMA_DIR} --out ${TAMRIK_CLASSGEN_OUT_DIR}
  DEPENDS ${TAMRIK_CLASSGEN_SCHEMA} ${TAMRIK_CLASSGEN_SCRIPTS}
  COMMENT "Generating class descriptions"
  VERBATIM)

add_custom_target(tamrik_classgen DEPENDS ${TAMRIK_CLASSGEN_OUTPUTS})
target_sources(tamrik_game PRIVATE
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_types.cpp
  ${TAMRIK_CLASSGEN_OUT_DIR}/object_storage.cpp)
# "#include "generated/object_types.h"" resolves against the build directory.
target_include_directories(tamrik_game PUBLIC ${CMAKE_BINARY_DIR})
add_dependencies(tamrik_game tamrik_classgen)

# Packet writers and readers of the records: a separate pass over the same
# schema (tools/classgen/wire_records.py).
set(TAMRIK_WIRE_RECORDS_OUTPUTS
  ${TAMRIK_CLASSGEN_OUT_DIR}/wire_records.h
  ${TAMRIK_CLASSGEN_OUT_DIR}/wire_records.cpp)
add_custom_command(
  OUTPUT ${TAMRIK_WIRE_RECORDS_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m classgen.wire_records --schema ${TAMRIK_CLASSGEN_SCHEMA_DIR} --out ${TAMRIK_CLASSGEN_OUT_DIR}
  DEPENDS ${TAMRIK_CLASSGEN_SCHEMA} ${TAMRIK_CLASSGEN_SCRIPTS}
  COMMENT "Generating packet record writers and readers"
  VERBATIM)
add_custom_target(tamrik_wire_records DEPENDS ${TAMRIK_WIRE_RECORDS_OUTPUTS})
target_sources(tamrik_game PRIVATE ${TAMRIK_CLASSGEN_OUT_DIR}/wire_records.cpp)
add_dependencies(tamrik_game tamrik_wire_records)

# Typed operations for the generic class-default reader and writer (record
# creation, growable arrays): a separate pass (tools/classgen/emit_cdo_ops.py).
set(TAMRIK_CDO_OPS_OUTPUTS ${TAMRIK_CLASSGEN_OUT_DIR}/cdo_value_ops.cpp)
add_custom_command(
  OUTPUT ${TAMRIK_CDO_OPS_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m classgen.emit_cdo_ops --schema ${TAMRIK_CLASSGEN_SCHEMA_DIR} --out ${TAMRIK_CLASSGEN_OUT_DIR}
  DEPENDS ${TAMRIK_CLASSGEN_SCHEMA} ${TAMRIK_CLASSGEN_SCRIPTS}
  COMMENT "Generating class-default value operations"
  VERBATIM)
add_custom_target(tamrik_cdo_ops DEPENDS ${TAMRIK_CDO_OPS_OUTPUTS})
target_sources(tamrik_game PRIVATE ${TAMRIK_CDO_OPS_OUTPUTS})
add_dependencies(tamrik_game tamrik_cdo_ops)

# Stored form of the persisted families (specialization JSON of the data
# columns, replicated block copy): a separate pass (tools/classgen/emit_rows.py).
set(TAMRIK_ROWS_OUTPUTS ${TAMRIK_CLASSGEN_OUT_DIR}/object_rows.h ${TAMRIK_CLASSGEN_OUT_DIR}/object_rows.cpp)
add_custom_command(
  OUTPUT ${TAMRIK_ROWS_OUTPUTS}
  COMMAND ${CMAKE_COMMAND} -E env PYTHONPATH=${CMAKE_SOURCE_DIR}/tools PYTHONDONTWRITEBYTECODE=1
          ${Python3_EXECUTABLE} -m classgen.emit_rows --schema ${TAMRIK_CLASSGEN_SCHEMA_DIR} --out ${TAMRIK_CLASSGEN_OUT_DIR}
  DEPENDS ${TAMRIK_CLASSGEN_SCHEMA} ${TAMRIK_CLASSGEN_SCRIPTS}
  COMMENT "Generating stored row forms"
  VERBATIM)
add_custom_target(tamrik_rows DEPENDS ${TAMRIK_ROWS_OUTPUTS})
target_sources(tamrik_game PRIVATE ${TAMRIK_CLASSGEN_OUT_DIR}/object_rows.cpp)
add_dependencies(tamrik_game tamrik_rows)
