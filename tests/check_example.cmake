# Runs an example survey and checks what it reports and writes.
#   EXAMPLE   the example program
#   SURVEY    which survey it is, tm2d or em3d: the pictures it must write and
#             what its report must find
#   WORK_DIR  a scratch folder, emptied first
# The output folder is two levels below WORK_DIR and does not exist yet: the
# example creates it.
if(SURVEY STREQUAL "tm2d")
  set(pictures tm2d_wavefield.png tm2d_gather.png tm2d_gradient_epsilon.png)
elseif(SURVEY STREQUAL "em3d")
  set(pictures em3d_wavefield.png em3d_gather.png em3d_block_response.png)
else()
  message(FATAL_ERROR "SURVEY must be tm2d or em3d, not '${SURVEY}'")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(out_dir ${WORK_DIR}/pictures/survey)
execute_process(COMMAND ${EXAMPLE} ${out_dir} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "example failed (${rc}):\n${out}\n${err}")
endif()

# Each picture is a PNG of modest size, and the example says where it is.
set(png_signature 89504e470d0a1a0a)
set(max_bytes 204800)
foreach(picture ${pictures})
  set(path ${out_dir}/${picture})
  if(NOT EXISTS ${path})
    message(FATAL_ERROR "example wrote no ${path}:\n${out}")
  endif()
  file(READ ${path} signature LIMIT 8 HEX)
  if(NOT signature STREQUAL png_signature)
    message(FATAL_ERROR "${picture} is not a PNG (starts with ${signature})")
  endif()
  file(SIZE ${path} bytes)
  if(bytes GREATER max_bytes)
    message(FATAL_ERROR "${picture} takes ${bytes} bytes, more than ${max_bytes}")
  endif()
  string(FIND "${out}" "${path}\n" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "example did not say where ${picture} is:\n${out}")
  endif()
endforeach()
string(FIND "${out}" "pictures in ${out_dir}:" at)
if(at EQUAL -1)
  message(FATAL_ERROR "example did not name its output folder ${out_dir}:\n${out}")
endif()

if(SURVEY STREQUAL "tm2d")
  # The anomaly is a disc of radius 8 cells centred at row 62, column 100.
  if(NOT out MATCHES "largest permittivity gradient below the sources at row ([0-9]+), column ([0-9]+)")
    message(FATAL_ERROR "example did not report its gradient:\n${out}")
  endif()
  set(row ${CMAKE_MATCH_1})
  set(col ${CMAKE_MATCH_2})
  if(row LESS 50 OR row GREATER 74 OR col LESS 88 OR col GREATER 112)
    message(FATAL_ERROR "largest gradient at row ${row}, column ${col}, away from the anomaly:\n${out}")
  endif()
else()
  # The block lies under x = 1.26 ... 1.66 m, its top 0.18 m deep; the source
  # is at x = 0.72 m. The echo reaches the receivers over the block's near
  # side first, about 4.2 ns after the pulse's peak at 4.8 ns (0.54 m of air
  # at 0.3 m/ns, then 0.18 m down and back up through ground of relative
  # permittivity 4 at 0.15 m/ns): it peaks near 9 ns, and its leading lobe
  # passes a tenth of the response's peak somewhat earlier.
  if(NOT out MATCHES "block response first at receiver x = ([0-9.]+) m, t = ([0-9.]+) ns")
    message(FATAL_ERROR "example did not report the block's response:\n${out}")
  endif()
  set(x ${CMAKE_MATCH_1})
  set(t ${CMAKE_MATCH_2})
  if(x LESS 1.06 OR x GREATER 1.66 OR t LESS 6 OR t GREATER 9)
    message(FATAL_ERROR "block response first at x = ${x} m, t = ${t} ns, not over the block's near side "
                        "at the echo's travel time:\n${out}")
  endif()
endif()
message(STATUS "${out}")
