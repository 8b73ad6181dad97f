# ostrel_protobuf_generate(<out_var> ROOT <import root> OUT <dir>
#                          FILES <f.proto>... SERVICE_FILES <f.proto>...
#                          [DEPENDS <file>...])
# Compiles schema files (names relative to ROOT) into message code and, for
# SERVICE_FILES, the service glue of protoc-gen-ostrel. Appends the generated
# .pb.cc files to <out_var> and returns the glue headers in
# <out_var>_HEADERS. DEPENDS names further inputs that regenerate every file.
function(ostrel_protobuf_generate out_var)
  cmake_parse_arguments(ARG "" "ROOT;OUT" "FILES;SERVICE_FILES;DEPENDS" ${ARGN})
  file(MAKE_DIRECTORY ${ARG_OUT})
  set(sources)
  set(headers)
  foreach(proto IN LISTS ARG_FILES ARG_SERVICE_FILES)
    string(REGEX REPLACE "\\.proto$" "" stem ${proto})
    set(outputs ${ARG_OUT}/${stem}.pb.cc ${ARG_OUT}/${stem}.pb.h)
    set(args --cpp_out=${ARG_OUT})
    set(deps ${ARG_ROOT}/${proto} ${ARG_DEPENDS} protobuf::protoc)
    if(proto IN_LIST ARG_SERVICE_FILES)
      list(APPEND outputs ${ARG_OUT}/${stem}.ostrel.h)
      list(APPEND headers ${ARG_OUT}/${stem}.ostrel.h)
      list(APPEND args --plugin=protoc-gen-ostrel=$<TARGET_FILE:protoc-gen-ostrel> --ostrel_out=${ARG_OUT})
      list(APPEND deps protoc-gen-ostrel)
    endif()
    add_custom_command(
      OUTPUT ${outputs}
      COMMAND protobuf::protoc -I ${ARG_ROOT} -I ${Protobuf_INCLUDE_DIRS} ${args} ${proto}
      DEPENDS ${deps}
      WORKING_DIRECTORY ${ARG_ROOT}
      COMMENT "protoc ${proto}"
      VERBATIM)
    list(APPEND sources ${ARG_OUT}/${stem}.pb.cc)
  endforeach()
  set(${out_var} ${${out_var}} ${sources} PARENT_SCOPE)
  set(${out_var}_HEADERS ${headers} PARENT_SCOPE)
endfunction()
