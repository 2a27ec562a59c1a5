# Runs an example host and checks what it reports and writes.
#   EXAMPLE   the example program
#   SURVEY    which example it is: tm2d or em3d, a survey (the pictures it
#             must write and what its report must find), or quick_start
#   WORK_DIR  a scratch folder, emptied first (surveys only)
#   README, SOURCE (quick_start) the README, whose C blocks must quote the
#             quick start's source file SOURCE verbatim
# A survey's output folder is two levels below WORK_DIR and does not exist
# yet: the example creates it.

# The integers m and e of a value printed as d.ddddde+xx = m * 10^e.
function(scientific value mantissa exponent)
  string(REGEX MATCH "^(-?)([0-9])\\.([0-9]+)e([-+])0*([0-9]+)$" match "${value}")
  set(sign "${CMAKE_MATCH_1}")
  set(m "${CMAKE_MATCH_2}${CMAKE_MATCH_3}")
  string(LENGTH "${CMAKE_MATCH_3}" digits)
  set(e "${CMAKE_MATCH_4}${CMAKE_MATCH_5}")
  math(EXPR e "${e} - ${digits}")
  string(REGEX REPLACE "^0+([0-9])" "\\1" m "${m}")
  set(${mantissa} "${sign}${m}" PARENT_SCOPE)
  set(${exponent} ${e} PARENT_SCOPE)
endfunction()

# A survey reports the slope of its misfit as the permittivity of `what`
# (its true anomaly, missing from the starting model) rises, summed from the
# gradient and measured by two forward runs: both are negative (the true
# anomaly is wetter than the ground around it) and agree within 2%.
function(check_misfit_slope out what)
  set(number "(-?[0-9]\\.[0-9]+e[-+][0-9]+)")
  if(NOT out MATCHES "slope of the misfit as ${what} relative permittivity rises: ${number} from the gradient, ${number} from forward runs")
    message(FATAL_ERROR "example did not report the misfit's slope:\n${out}")
  endif()
  set(from_gradient ${CMAKE_MATCH_1})
  set(measured ${CMAKE_MATCH_2})
  scientific(${from_gradient} g_m g_e)
  scientific(${measured} m_m m_e)
  if(NOT g_m LESS 0 OR NOT m_m LESS 0)
    message(FATAL_ERROR "misfit slope ${from_gradient} from the gradient, ${measured} from forward runs: "
                        "not both negative:\n${out}")
  endif()
  # Printed with one digit before the point, values a decade or more apart
  # cannot agree; the others go on the smaller exponent, then |g - m| <= 2%
  # of |m|.
  math(EXPR gap "${g_e} - (${m_e})")
  if(gap GREATER 1 OR gap LESS -1)
    message(FATAL_ERROR "misfit slope ${from_gradient} from the gradient and ${measured} from forward runs "
                        "differ by more than 2%:\n${out}")
  endif()
  while(g_e GREATER m_e)
    math(EXPR g_m "${g_m} * 10")
    math(EXPR g_e "${g_e} - 1")
  endwhile()
  while(m_e GREATER g_e)
    math(EXPR m_m "${m_m} * 10")
    math(EXPR m_e "${m_e} - 1")
  endwhile()
  math(EXPR apart "100 * (${g_m} - (${m_m}))")
  math(EXPR allowed "2 * (${m_m})")
  if(apart LESS 0)
    math(EXPR apart "-(${apart})")
  endif()
  if(allowed LESS 0)
    math(EXPR allowed "-(${allowed})")
  endif()
  if(apart GREATER allowed)
    message(FATAL_ERROR "misfit slope ${from_gradient} from the gradient and ${measured} from forward runs "
                        "differ by more than 2%:\n${out}")
  endif()
endfunction()

if(SURVEY STREQUAL "quick_start")
  # Every call of the sequence reports ok, and the program's own comparison
  # of the gradient with forward runs passes (it exits with 1 otherwise).
  execute_process(COMMAND ${EXAMPLE} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "quick start failed (${rc}):\n${out}\n${err}")
  endif()
  foreach(call "murv_native_plan_create \\(operation 4\\)" "murv_native_execute_forward \\(operation 4\\)"
               "murv_native_plan_create \\(operation 6\\)" "murv_native_execute_forward \\(operation 6\\)"
               "murv_native_plan_create \\(operation 1\\)" "murv_native_execute_forward \\(operation 1\\)"
               "murv_native_plan_create \\(operation 1, reverse\\)" "murv_native_workspace_requirements"
               "murv_native_execute_vjp \\(operation 1\\)")
    if(NOT out MATCHES "${call} +ok\n")
      message(FATAL_ERROR "quick start did not report ${call} ok:\n${out}")
    endif()
  endforeach()
  if(NOT out MATCHES "from the gradient, [-0-9.e+]+ from forward runs at [^,]+, [0-9.e+-]+ apart\nquick start passed")
    message(FATAL_ERROR "quick start did not report its gradient check:\n${out}")
  endif()

  # Each C block of the README is a verbatim excerpt of the program.
  file(READ ${README} readme)
  file(READ ${SOURCE} source)
  set(fence "```")
  set(quoted 0)
  string(FIND "${readme}" "${fence}c\n" at)
  while(NOT at EQUAL -1)
    math(EXPR at "${at} + 5")
    string(SUBSTRING "${readme}" ${at} -1 readme)
    string(FIND "${readme}" "${fence}" end)
    if(end EQUAL -1)
      message(FATAL_ERROR "a C block of ${README} does not end")
    endif()
    string(SUBSTRING "${readme}" 0 ${end} block)
    string(FIND "${source}" "${block}" found)
    if(found EQUAL -1)
      message(FATAL_ERROR "a C block of ${README} is not an excerpt of ${SOURCE}:\n${block}")
    endif()
    math(EXPR quoted "${quoted} + 1")
    string(SUBSTRING "${readme}" ${end} -1 readme)
    string(FIND "${readme}" "${fence}c\n" at)
  endwhile()
  if(quoted EQUAL 0)
    message(FATAL_ERROR "${README} quotes nothing of ${SOURCE}")
  endif()
  message(STATUS "${out}")
  return()
endif()

if(SURVEY STREQUAL "tm2d")
  set(pictures tm2d_wavefield.png tm2d_gather.png tm2d_gradient_epsilon.png)
elseif(SURVEY STREQUAL "em3d")
  set(pictures em3d_wavefield.png em3d_gather.png em3d_block_response.png em3d_gradient_epsilon.png)
else()
  message(FATAL_ERROR "SURVEY must be tm2d, em3d or quick_start, not '${SURVEY}'")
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

  # Summed over the anomaly's cells, the gradient is the slope of the misfit
  # as the anomaly's permittivity rises, which the example also measures by
  # two forward runs.
  check_misfit_slope("${out}" "the anomaly's")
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

  # The permittivity gradient of the misfit against the data with the block,
  # on the ground without it, is largest in magnitude at the block: within
  # two cells of its cells z 17 ... 22, y 14 ... 25, x 32 ... 41.
  set(where "largest permittivity gradient in the ground below [0-9.]+ m at cell z ([0-9]+), y ([0-9]+), x ([0-9]+)")
  if(NOT out MATCHES "${where}")
    message(FATAL_ERROR "example did not report where its gradient is largest:\n${out}")
  endif()
  set(z ${CMAKE_MATCH_1})
  set(y ${CMAKE_MATCH_2})
  set(x ${CMAKE_MATCH_3})
  if(z LESS 15 OR z GREATER 24 OR y LESS 12 OR y GREATER 27 OR x LESS 30 OR x GREATER 43)
    message(FATAL_ERROR "largest permittivity gradient at cell z ${z}, y ${y}, x ${x}, away from the block:\n${out}")
  endif()

  # Summed over the block's cells, the gradient is the slope of the misfit as
  # the block's permittivity rises, which the example also measures by two
  # forward runs.
  check_misfit_slope("${out}" "the block's")
endif()
message(STATUS "${out}")
