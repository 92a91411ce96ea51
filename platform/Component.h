#pragma once
// The component base: a component created with an owner is released by that
// owner, after every component it owns itself.
#include <vector>

class TComponent {
public:
  explicit TComponent(TComponent* owner);
  virtual ~TComponent();
  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return owner_; }
  int ComponentCount() const { return static_cast<int>(components_.size()); }
  // Releases the owned components, the most recently created first.
  void DestroyComponents();

private:
  void Insert(TComponent* child);
  void Remove(TComponent* child);

  TComponent* owner_;
  std::vector<TComponent*> components_;
};
