# The dashboard page is one document at run time and many small files here: the template, the head script, the
# icon sprite, the style sheets and one script module per view or shared concern. zv_assemble_dashboard(<out>)
# inlines them into <out> at configure time; a change to any of them re-runs the configure step. The modules
# are ES modules so that the page tests can import the pure ones under Node; in the document they share one
# script, so their import lines are dropped and their exports become plain declarations.
set(ZV_WEB_DIR ${CMAKE_CURRENT_LIST_DIR})
set(ZV_WEB_STYLES css/base.css css/local-models.css css/gateway.css css/dialogs.css css/overview.css css/settings.css
  css/log.css)
set(ZV_WEB_MODULES
  js/format.mjs js/labels.mjs js/fit.mjs js/calibration_text.mjs js/gateway_templates.mjs js/tuning_fields.mjs
  js/icons.mjs js/polls.mjs js/keyed_requests.mjs js/throughput.mjs js/gauges.mjs js/sessions_text.mjs
  js/live_log_text.mjs js/settings_fields.mjs js/update_text.mjs
  js/frame.mjs js/fit_view.mjs js/local_list.mjs js/local_rows.mjs js/gateway_view.mjs
  js/vadud1.mjs js/manage.mjs js/overview.mjs js/sessions.mjs js/settings_view.mjs js/storage.mjs js/live_log.mjs
  js/help.mjs js/update_banner.mjs js/main.mjs)

function(zv_web_read relative out_var)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZV_WEB_DIR}/${relative})
  file(READ ${ZV_WEB_DIR}/${relative} text)
  set(${out_var} "${text}" PARENT_SCOPE)
endfunction()

function(zv_assemble_dashboard out)
  zv_web_read(page.html page)
  zv_web_read(head.js head)
  zv_web_read(sprite.svg sprite)
  set(styles "")
  foreach(style IN LISTS ZV_WEB_STYLES)
    zv_web_read(${style} text)
    string(APPEND styles "${text}")
  endforeach()
  set(script "'use strict';\n")
  foreach(module IN LISTS ZV_WEB_MODULES)
    zv_web_read(${module} text)
    string(REGEX REPLACE "(^|\n)import [^;]*;" "\\1" text "${text}")
    string(REGEX REPLACE "(^|\n)export " "\\1" text "${text}")
    string(APPEND script "// ${module}\n${text}")
  endforeach()
  string(REPLACE "/*@HEAD@*/" "${head}" page "${page}")
  string(REPLACE "/*@STYLE@*/" "${styles}" page "${page}")
  string(REPLACE "<!--@SPRITE@-->" "${sprite}" page "${page}")
  string(REPLACE "/*@SCRIPT@*/" "${script}" page "${page}")
  file(WRITE ${out}.tmp "${page}")
  file(COPY_FILE ${out}.tmp ${out} ONLY_IF_DIFFERENT)
  file(REMOVE ${out}.tmp)
endfunction()
