# corvane_proto_schema(<dotted.module.name> <file.proto>)
# A module that registers a .proto schema kept beside its source. The schema is compiled at
# build time (protoc of grpcio-tools, a build requirement) into the serialized file
# descriptor, which the module embeds as "schema.inc".
function(corvane_proto_schema dotted proto)
  corvane_module(${dotted})
  string(REPLACE "." "_" target "${dotted}")
  string(REPLACE "." "/" relpath "${dotted}")
  get_filename_component(reldir "${relpath}" DIRECTORY)
  set(src "${CORVANE_SOURCE_DIR}/${reldir}/${proto}")
  set(out_dir "${CMAKE_CURRENT_BINARY_DIR}/proto/${target}")
  set(inc "${out_dir}/schema.inc")
  add_custom_command(
    OUTPUT ${inc}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/tools/proto_descriptor.py ${src} ${inc}
    DEPENDS ${src} ${PROJECT_SOURCE_DIR}/tools/proto_descriptor.py
    COMMENT "Serializing ${proto}"
    VERBATIM)
  target_sources(${target} PRIVATE ${inc})
  target_include_directories(${target} PRIVATE ${out_dir})
endfunction()
