# Makes the web player page: page.html with the engine module, the worker, the
# worklet and the page's script put in place of their markers. The song's
# marker, @EXM_SONG@, stays for `exemusic bundle --target web` to fill.
#   cmake -DENGINE=exemusic-web.js -DPAGE_DIR=web/page -DOUTPUT=exemusic-web.html -P assemble.cmake
file(READ ${PAGE_DIR}/page.html page)
foreach(part ENGINE:${ENGINE} WORKER:${PAGE_DIR}/worker.js WORKLET:${PAGE_DIR}/worklet.js
             PAGE:${PAGE_DIR}/page.js)
  string(REPLACE ":" ";" part ${part})
  list(GET part 0 marker)
  list(GET part 1 path)
  file(READ ${path} content)
  # Each part sits inside a script element: text that would end the element
  # early (or open an HTML comment there) cannot be in it.
  string(TOLOWER "${content}" lower)
  foreach(forbidden "</script" "<!--" "@exm_song@")
    string(FIND "${lower}" "${forbidden}" at)
    if(NOT at EQUAL -1)
      message(FATAL_ERROR "${path} holds \"${forbidden}\", which cannot go in the page")
    endif()
  endforeach()
  string(REPLACE "/*@EXM_${marker}@*/" "${content}" page "${page}")
endforeach()
file(WRITE ${OUTPUT}.tmp "${page}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
