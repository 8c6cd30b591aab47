# Sources compiled on their own, outside their target's unity batches: each
# defines a file-local helper (anonymous namespace) whose name another source
# of the same target also uses, or declares names that shadow another's.
# Included at the end of the top-level CMakeLists.txt, once every target
# exists. A line per source: <target> <path from the repository root>.
set(_vorn_unity_exclusions
  vorn_parquet components/parquet/rle_hybrid.cc
  plax_client components/plax_client/connector.cc
  plax_grpc_test components/plax_proto/grpc/plax_client_test.cc
  vorn_service_discovery_test components/vorn_service_discovery/election/leader_test.cc
  vorn_shard_config_test components/vorn_shard/config/secrets_test.cc
  vorn_shard_s3_test components/vorn_shard/utils/s3/upload_frag_test.cc
  vorn_system components/vorn_system/readable/readable_duration.cc
  zedo_query_datatype_test components/zedo_query_datatype/json_test.cc
  dwirl dwirl/pool/builder.cc
  fulmex_bitpacker_test fulmex/bitpacker/value_range_filter_test.cc
  fulmex_column_index fulmex/columnar/column_index/column_index.cc
  fulmex_columnar_test fulmex/columnar/column_values/compact_space_test.cc
  fulmex_columnar_io fulmex/columnar/reader/columnar_reader.cc
  fulmex_columnar_io_test fulmex/columnar/writer/columnar_file_test.cc
  fulmex_ownedbytes_test fulmex/ownedbytes/file_slice_test.cc
  fulmex_directory_test fulmex/src/directory/file_watcher_test.cc
  fulmex_directory fulmex/src/directory/footer.cc
  fulmex_directory_test fulmex/src/directory/footer_test.cc
  fulmex_directory fulmex/src/directory/managed_directory.cc
  fulmex_directory_test fulmex/src/directory/managed_directory_test.cc
  fulmex_directory fulmex/src/directory/mmap_directory.cc
  fulmex_directory_test fulmex/src/directory/mmap_directory_test.cc
  fulmex_directory fulmex/src/directory/watch_callback_list.cc
  fulmex_directory_test fulmex/src/directory/write_handle_test.cc
  fulmex_error_test fulmex/src/error/fulmex_error_test.cc
  fulmex_index_test fulmex/src/index/index_meta_test.cc
  fulmex_indexer_test fulmex/src/indexer/segment_manager_test.cc
  fulmex_indexer_test fulmex/src/indexer/segment_updater_test.cc
  fulmex_postings fulmex/src/postings/block_segment_postings.cc
  fulmex_postings fulmex/src/postings/position_reader.cc
  fulmex_reader fulmex/src/reader/index_reader.cc
  fulmex_schema fulmex/src/schema/schema.cc
  fulmex_store fulmex/src/store/skip_index.cc
  fulmex_termdict_test fulmex/src/termdict/term_dictionary_test.cc
  fulmex_termdict fulmex/src/termdict/term_info_store.cc
  fulmex_sstable fulmex/sstable/delta_writer.cc
  fulmex_sstable fulmex/sstable/sstable_index.cc
  vorn_status_profile src/status_server/profile/heap_profile.cc
  vorn_status_server src/status_server/status_server.cc
)

list(LENGTH _vorn_unity_exclusions _n)
if(_n GREATER 0)
  math(EXPR _last "${_n} - 1")
  foreach(_i RANGE 0 ${_last} 2)
    math(EXPR _j "${_i} + 1")
    list(GET _vorn_unity_exclusions ${_i} _tgt)
    list(GET _vorn_unity_exclusions ${_j} _src)
    if(TARGET ${_tgt})
      set_source_files_properties(${PROJECT_SOURCE_DIR}/${_src} TARGET_DIRECTORY ${_tgt}
        PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endif()
