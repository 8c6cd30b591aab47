vorn_bench(fst_bench SOURCES fst_bench.cc DEPS fulmex_fst)
# The term dictionary joins the tree separately; its benchmark follows it.
if(TARGET fulmex_termdict)
  vorn_bench(termdict_bench SOURCES termdict_bench.cc DEPS fulmex_termdict)
endif()
