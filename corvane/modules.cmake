# Every deliverable extension module, one line each, sorted by dotted name.
corvane_module(corvane.mod.stock.utils.bar_time)
corvane_module(corvane.mod.stock.utils.const)
corvane_module(corvane.mod.zelmo.modules.qycelery_utils.trade_calendar)
corvane_module(corvane.mod.zelmo.setting)
corvane_module(corvane.mod.zelmo.utils.cache_decorators)
corvane_module(corvane.mod.zelmo.utils.deferred_import)
corvane_module(corvane.mod.zelmo.utils.normalize cvc)
corvane_module(corvane.utils.exception)
